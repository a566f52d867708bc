/*
 * Checks a coordinate shift that applies only inside a latitude and longitude box. Inside the box
 * the results are held against a separate Python script run as a child process, and against one
 * offset known in advance. On the box edges the shift must still happen; just outside them, and
 * for NaN, the input must come back unchanged.
 */
#include "velmora_core/geo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace geo_test {

using velmora_core::geo::delta;
using velmora_core::geo::wgs84_to_gcj02;

namespace {

struct Point {
    double lat, lon;
};

// Positions across the box: cities, the four edges, corners and points near them.
const std::vector<Point> kPoints = {
    {39.9, 116.4},     {31.2304, 121.4737}, {22.5431, 114.0579}, {30.5728, 104.0668},
    {43.8256, 87.6168}, {3.86, 100.0},      {53.55, 120.0},      {35.0, 73.66},
    {35.0, 135.05},     {3.86, 73.66},      {53.55, 135.05},     {25.0330, 121.5654},
    {35.0, 105.0},      {47.0, 129.9999},   {10.123456789, 80.987654321},
};

// Runs the Python oracle over the points and reads its answers.
std::vector<Point> python_reference(const std::vector<Point>& points) {
    std::ostringstream cmd;
    // Seventeen significant digits let a double survive the trip through text. The default of six
    // would send 121.4737 as 121.474, and the two sides would compute different points.
    cmd.precision(17);
    cmd << "/usr/bin/python3 " << VELMORA_SOURCE_DIR << "/modules/velmora-core/tests/gcj02_reference.py";
    for (auto& p : points) cmd << ' ' << p.lat << ' ' << p.lon;
    std::vector<Point> out;
    FILE* f = popen(cmd.str().c_str(), "r");
    if (!f) return out;
    double lat = 0, lon = 0;
    while (std::fscanf(f, "%lf %lf", &lat, &lon) == 2) out.push_back({lat, lon});
    pclose(f);
    return out;
}

}  // namespace

TEST(Geo, MatchesIndependentPythonComputation) {
    auto expected = python_reference(kPoints);
    // A script that fails to start or prints too little gives a short list, so this has to stop
    // the test before the loop indexes expected.
    ASSERT_EQ(expected.size(), kPoints.size());
    for (std::size_t i = 0; i < kPoints.size(); ++i) {
        auto [lat, lon] = wgs84_to_gcj02(kPoints[i].lat, kPoints[i].lon);
        // The same formulas on the same libm: agreement to a few units in the last place.
        EXPECT_NEAR(lat, expected[i].lat, 1e-12) << i;
        EXPECT_NEAR(lon, expected[i].lon, 1e-12) << i;
    }
}

TEST(Geo, BeijingMovesByTheKnownOffset) {
    auto [d_lat, d_lon] = delta(39.9, 116.4);
    EXPECT_NEAR(d_lat, 0.00140, 0.00001);
    EXPECT_NEAR(d_lon, 0.00624, 0.00001);
    auto [lat, lon] = wgs84_to_gcj02(39.9, 116.4);
    // Ties the two functions together: the converted point is the input plus delta, here about
    // 39.9014 and 116.40624.
    EXPECT_DOUBLE_EQ(lat, 39.9 + d_lat);
    EXPECT_DOUBLE_EQ(lon, 116.4 + d_lon);
}

TEST(Geo, BoxEdgesAreInclusive) {
    // Each point sits on one edge with its other coordinate well inside, so a failure names the
    // edge whose comparison is wrong.
    for (auto p : std::vector<Point>{{3.86, 100.0}, {53.55, 100.0}, {30.0, 73.66}, {30.0, 135.05}}) {
        auto [lat, lon] = wgs84_to_gcj02(p.lat, p.lon);
        EXPECT_NE(lat, p.lat);
        EXPECT_NE(lon, p.lon);
    }
}

// Equality is exact because outside the box no arithmetic may touch the values. The near misses
// lie 0.0001 degrees past each edge.
TEST(Geo, OutsideTheBoxPassesThrough) {
    for (auto p : std::vector<Point>{{48.8566, 2.3522},     // Europe
                                     {116.4, 39.9},          // swapped
                                     {3.8599, 100.0},        // just south
                                     {53.5501, 100.0},       // just north
                                     {30.0, 73.6599},        // just west
                                     {30.0, 135.0501}}) {    // just east
        auto [lat, lon] = wgs84_to_gcj02(p.lat, p.lon);
        EXPECT_EQ(lat, p.lat);
        EXPECT_EQ(lon, p.lon);
    }
}

TEST(Geo, NanPassesThrough) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto [lat, lon] = wgs84_to_gcj02(nan, 116.4);
    // NaN never equals itself, so isnan is needed here. The valid partner must also stay
    // unshifted, as the pair is passed through as a whole.
    EXPECT_TRUE(std::isnan(lat));
    EXPECT_EQ(lon, 116.4);
    auto [lat2, lon2] = wgs84_to_gcj02(39.9, nan);
    EXPECT_EQ(lat2, 39.9);
    EXPECT_TRUE(std::isnan(lon2));
}

}  // namespace geo_test
