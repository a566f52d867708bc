/*
 * Shifts a WGS-84 latitude and longitude, both in degrees, to GCJ-02 by adding an offset computed
 * from the position itself. wgs84_to_gcj02 returns points outside a rectangular box as they came
 * and hands the rest to delta, which evaluates the offset in metres and turns it into degrees.
 */
#include "velmora_core/geo.hpp"

#include <cmath>

namespace velmora_core::geo {

namespace {

// Krasovsky 1940 ellipsoid, as the published transform uses it.
constexpr double kA = 6378245.0;
constexpr double kEe = 0.006693421622965943;
// Equals kA * (1 - kEe), so it has to change along with either of them.
constexpr double kAOneMinusEe = 6335552.717000426;
constexpr double kPi = 3.141592653589793;

bool in_china_box(double lat, double lon) {
    // NaN fails every comparison, so it never enters the box.
    return lon >= 73.66 && lon <= 135.05 && lat >= 3.86 && lat <= 53.55;
}

}  // namespace

LatLon delta(double latitude, double longitude) {
    const double x = longitude - 105.0;
    const double y = latitude - 35.0;
    const double h = (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;

    // x is negative west of 105 degrees, hence fabs before the square root; without it those
    // longitudes would give NaN.
    const double t_lat = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::fabs(x)) + h +
                         (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0 +
                         (160.0 * std::sin(y / 12.0 * kPi) + 320.0 * std::sin(y / 30.0 * kPi)) * 2.0 / 3.0;
    const double t_lon = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::fabs(x)) + h +
                         (20.0 * std::sin(x * kPi) + 40.0 * std::sin(x / 3.0 * kPi)) * 2.0 / 3.0 +
                         (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) * 2.0 / 3.0;

    const double r = latitude / 180.0 * kPi;
    const double sin_r = std::sin(r);
    const double m = 1.0 - kEe * sin_r * sin_r;
    const double s = std::sqrt(m);

    // Metres become degrees through the local radii of curvature: kAOneMinusEe / (m * s) along the
    // meridian, and kA / s scaled by cos(r) along the parallel.
    const double d_lat = t_lat * 180.0 / ((kAOneMinusEe / (m * s)) * kPi);
    const double d_lon = t_lon * 180.0 / ((kA / s) * std::cos(r) * kPi);
    return {d_lat, d_lon};
}

LatLon wgs84_to_gcj02(double latitude, double longitude) {
    if (!in_china_box(latitude, longitude)) return {latitude, longitude};
    auto [d_lat, d_lon] = delta(latitude, longitude);
    return {latitude + d_lat, longitude + d_lon};
}

}  // namespace velmora_core::geo
