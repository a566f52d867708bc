// Turning the detector's probability map into ordered text boxes.

#include "pipeline.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace velmora_ocr {
namespace {

int round_to_32(double side) {
    return std::max(static_cast<int>(std::nearbyint(side / 32.0)) * 32, 32);
}

struct MiniBox {
    Quad quad;
    float short_side = 0;
};

// The rectangle's corners as top-left, top-right, bottom-right, bottom-left: the two
// leftmost corners give the left edge, the upper of them first.
MiniBox mini_box(const cv::RotatedRect& rect) {
    std::array<cv::Point2f, 4> pts;
    rect.points(pts.data());
    std::stable_sort(pts.begin(), pts.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
    int tl = 0, bl = 1, tr = 2, br = 3;
    if (!(pts[1].y > pts[0].y)) std::swap(tl, bl);
    if (!(pts[3].y > pts[2].y)) std::swap(tr, br);
    MiniBox out;
    for (int i = 0; const int k : {tl, tr, br, bl}) out.quad[i++] = Point{pts[k].x, pts[k].y};
    out.short_side = std::min(rect.size.width, rect.size.height);
    return out;
}

// Mean probability inside the quad, over the quad's bounding rectangle of map pixels.
float box_score(const cv::Mat& prob, const Quad& quad) {
    float x0 = quad[0].x, x1 = quad[0].x, y0 = quad[0].y, y1 = quad[0].y;
    for (const auto& p : quad) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    const int w = prob.cols, h = prob.rows;
    const int xmin = std::clamp(static_cast<int>(std::floor(x0)), 0, w - 1);
    const int xmax = std::clamp(static_cast<int>(std::ceil(x1)), 0, w - 1);
    const int ymin = std::clamp(static_cast<int>(std::floor(y0)), 0, h - 1);
    const int ymax = std::clamp(static_cast<int>(std::ceil(y1)), 0, h - 1);
    cv::Mat mask = cv::Mat::zeros(ymax - ymin + 1, xmax - xmin + 1, CV_8UC1);
    std::vector<cv::Point> poly;
    for (const auto& p : quad) poly.emplace_back(static_cast<int>(p.x - xmin), static_cast<int>(p.y - ymin));
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(1));
    return static_cast<float>(cv::mean(prob(cv::Range(ymin, ymax + 1), cv::Range(xmin, xmax + 1)), mask)[0]);
}

}  // namespace

Size detection_size(int width, int height, int limit) {
    double ratio = 1.0;
    if (std::max(width, height) > limit) ratio = static_cast<double>(limit) / std::max(width, height);
    const int w = static_cast<int>(width * ratio);
    const int h = static_cast<int>(height * ratio);
    return {round_to_32(w), round_to_32(h)};
}

void normalize_for_detection(std::span<const std::uint8_t> bgr, int width, int height, std::span<float> planes) {
    // The same steps, in the same precision, as OpenCV's scaling by 1/255, subtraction
    // of the mean and division by the deviation, which the detector always got: the
    // scale and the subtraction in single precision, the division in double.
    static constexpr float kScale = static_cast<float>(1.0 / 255.0);
    static constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
    static constexpr double kDeviation[3] = {0.229, 0.224, 0.225};
    if (width <= 0 || height <= 0) return;
    const std::size_t area = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (bgr.size() < area * 3 || planes.size() < area * 3) return;
    // A table per channel: 256 values each instead of three passes over the image.
    float table[3][256];
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) {
            float f = static_cast<float>(v) * kScale;
            f = f - kMean[c];
            table[c][v] = static_cast<float>(static_cast<double>(f) / kDeviation[c]);
        }
    float* b = planes.data();
    float* g = b + area;
    float* r = g + area;
    const std::uint8_t* px = bgr.data();
    for (std::size_t i = 0; i < area; ++i, px += 3) {
        const std::uint8_t vb = px[0], vg = px[1], vr = px[2];
        b[i] = table[0][vb];
        g[i] = table[1][vg];
        r[i] = table[2][vr];
    }
}

std::vector<Quad> db_boxes(const ProbMap& map, Size dest, const DbParams& params) {
    std::vector<Quad> boxes;
    if (map.width <= 0 || map.height <= 0 ||
        map.data.size() < static_cast<std::size_t>(map.width) * static_cast<std::size_t>(map.height))
        return boxes;
    const cv::Mat prob(map.height, map.width, CV_32FC1, const_cast<float*>(map.data.data()));
    cv::Mat bitmap = prob > params.threshold;  // 255 where text

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    const std::size_t count = std::min(contours.size(), static_cast<std::size_t>(params.max_candidates));
    for (std::size_t i = 0; i < count; ++i) {
        const cv::RotatedRect rect = cv::minAreaRect(contours[i]);
        const MiniBox box = mini_box(rect);
        if (box.short_side < static_cast<float>(params.min_size)) continue;
        if (box_score(prob, box.quad) < params.box_threshold) continue;

        // The map marks a shrunken core of each line; grow the rectangle back by the
        // offset distance area * ratio / perimeter on every side.
        const double area = static_cast<double>(rect.size.width) * rect.size.height;
        const double perimeter = 2.0 * (static_cast<double>(rect.size.width) + rect.size.height);
        if (perimeter <= 0) continue;
        const double distance = area * params.unclip_ratio / perimeter;
        const cv::RotatedRect grown(rect.center,
                                    cv::Size2f(static_cast<float>(rect.size.width + 2 * distance),
                                               static_cast<float>(rect.size.height + 2 * distance)),
                                    rect.angle);
        MiniBox out = mini_box(grown);
        if (out.short_side < static_cast<float>(params.min_size + 2)) continue;
        for (auto& p : out.quad) {
            p.x = std::clamp(static_cast<float>(std::nearbyint(static_cast<double>(p.x) / map.width * dest.width)), 0.0f,
                             static_cast<float>(dest.width));
            p.y = std::clamp(static_cast<float>(std::nearbyint(static_cast<double>(p.y) / map.height * dest.height)),
                             0.0f, static_cast<float>(dest.height));
        }
        boxes.push_back(out.quad);
    }
    return boxes;
}

std::vector<Quad> tidy_boxes(std::vector<Quad> boxes, Size image) {
    std::vector<Quad> kept;
    kept.reserve(boxes.size());
    for (const Quad& q : boxes) {
        // Top-left has the smallest x + y and bottom-right the largest; of the other two,
        // top-right has the smaller y - x.
        std::array<int, 4> idx{0, 1, 2, 3};
        const auto sum = [&](int i) { return q[i].x + q[i].y; };
        const int tl = *std::min_element(idx.begin(), idx.end(), [&](int a, int b) { return sum(a) < sum(b); });
        const int br = *std::max_element(idx.begin(), idx.end(), [&](int a, int b) { return sum(a) < sum(b); });
        std::vector<int> rest;
        for (int i : idx)
            if (i != tl && i != br) rest.push_back(i);
        if (rest.size() != 2) continue;  // degenerate: every corner the same
        const auto diff = [&](int i) { return q[i].y - q[i].x; };
        const int tr = diff(rest[0]) <= diff(rest[1]) ? rest[0] : rest[1];
        const int bl = tr == rest[0] ? rest[1] : rest[0];
        Quad o{q[tl], q[tr], q[br], q[bl]};
        for (auto& p : o) {
            p.x = std::clamp(p.x, 0.0f, static_cast<float>(std::max(image.width - 1, 0)));
            p.y = std::clamp(p.y, 0.0f, static_cast<float>(std::max(image.height - 1, 0)));
        }
        const auto dist = [](Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); };
        if (static_cast<int>(dist(o[0], o[1])) <= 3 || static_cast<int>(dist(o[0], o[3])) <= 3) continue;
        kept.push_back(o);
    }
    return kept;
}

void sort_reading_order(std::vector<Quad>& boxes) {
    std::stable_sort(boxes.begin(), boxes.end(), [](const Quad& a, const Quad& b) {
        return a[0].y != b[0].y ? a[0].y < b[0].y : a[0].x < b[0].x;
    });
    // Boxes of one row start at slightly different heights; within 10 pixels the one
    // further left reads first.
    for (std::size_t i = 0; i + 1 < boxes.size(); ++i) {
        for (std::size_t j = i + 1; j-- > 0;) {
            if (std::abs(boxes[j + 1][0].y - boxes[j][0].y) < 10 && boxes[j + 1][0].x < boxes[j][0].x)
                std::swap(boxes[j], boxes[j + 1]);
            else
                break;
        }
    }
}

std::array<float, 4> bounding_box(const Quad& quad) {
    float x0 = quad[0].x, x1 = quad[0].x, y0 = quad[0].y, y1 = quad[0].y;
    for (const auto& p : quad) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    // Whole pixels: a signed corner and an unsigned size.
    const auto left = static_cast<std::int32_t>(std::floor(x0));
    const auto top = static_cast<std::int32_t>(std::floor(y0));
    const auto w = static_cast<std::uint32_t>(std::max(0.0f, std::ceil(x1) - static_cast<float>(left)));
    const auto h = static_cast<std::uint32_t>(std::max(0.0f, std::ceil(y1) - static_cast<float>(top)));
    return {static_cast<float>(left), static_cast<float>(top), static_cast<float>(w), static_cast<float>(h)};
}

int recognition_width(int width, int height) {
    if (height <= 0) return 320;
    const double ratio = std::max(320.0 / 48.0, static_cast<double>(width) / height);
    return static_cast<int>(48 * ratio);
}

}  // namespace velmora_ocr
