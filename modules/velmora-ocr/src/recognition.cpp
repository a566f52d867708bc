// Turning the recogniser's per-step class probabilities into text.

#include "pipeline.hpp"

#include <cmath>

namespace velmora_ocr {

Decoded ctc_greedy_decode(std::span<const float> probs, int steps, int classes,
                          const std::vector<std::string>& charset) {
    Decoded out;
    if (steps <= 0 || classes <= 0 ||
        probs.size() < static_cast<std::size_t>(steps) * static_cast<std::size_t>(classes))
        return out;
    const auto space_class = static_cast<int>(charset.size()) + 1;
    double sum = 0;
    int kept = 0;
    int previous = -1;
    for (int t = 0; t < steps; ++t) {
        const float* row = probs.data() + static_cast<std::size_t>(t) * classes;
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
        sum += row[best];
        ++kept;
    }
    out.confidence = kept == 0 ? 0.0f : static_cast<float>(sum / kept);
    return out;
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
