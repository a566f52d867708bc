// Turning the recogniser's per-step class scores or probabilities into text.

#include "pipeline.hpp"

#include <cmath>

namespace velmora_ocr {
namespace {

// Greedy decoding over rows of `classes` values in which the highest is the most likely
// class; `probability` gives a kept step's probability from its row and that class.
template <typename Probability>
Decoded greedy_decode(std::span<const float> rows, int steps, int classes, const std::vector<std::string>& charset,
                      Probability probability) {
    Decoded out;
    if (steps <= 0 || classes <= 0 ||
        rows.size() < static_cast<std::size_t>(steps) * static_cast<std::size_t>(classes))
        return out;
    const auto space_class = static_cast<int>(charset.size()) + 1;
    double sum = 0;
    int kept = 0;
    int previous = -1;
    for (int t = 0; t < steps; ++t) {
        const float* row = rows.data() + static_cast<std::size_t>(t) * classes;
        int best = 0;
        for (int c = 1; c < classes; ++c)
            if (row[c] > row[best]) best = c;
        const bool repeat = best == previous;
        previous = best;
        if (repeat || best == 0 || best > space_class) continue;
        if (best < space_class)
            out.text += charset[static_cast<std::size_t>(best - 1)];
        else
            out.text += ' ';
        sum += probability(row, best);
        ++kept;
    }
    out.confidence = kept == 0 ? 0.0f : static_cast<float>(sum / kept);
    return out;
}

}  // namespace

Decoded ctc_greedy_decode(std::span<const float> probs, int steps, int classes,
                          const std::vector<std::string>& charset) {
    return greedy_decode(probs, steps, classes, charset, [](const float* row, int best) { return row[best]; });
}

Decoded ctc_greedy_decode_scores(std::span<const float> scores, int steps, int classes,
                                 const std::vector<std::string>& charset) {
    // Most steps are blanks or repeats, so the exponentials of a whole softmax over
    // thousands of classes are worked out for a few steps only.
    return greedy_decode(scores, steps, classes, charset, [classes](const float* row, int best) {
        double total = 0;
        for (int c = 0; c < classes; ++c) total += std::exp(static_cast<double>(row[c]) - row[best]);
        return static_cast<double>(static_cast<float>(1.0 / total));
    });
}

std::vector<std::string> parse_charset(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace velmora_ocr
