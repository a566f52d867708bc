#pragma once
// WGS-84 (GPS) positions to the GCJ-02 grid that mainland-China map services use.
// The forward transform only; there is no inverse. Pure and thread-safe.

#include <utility>

namespace velmora_core::geo {

/// Latitude first, then longitude, in degrees.
using LatLon = std::pair<double, double>;

/// The GCJ-02 position of a WGS-84 one; positions outside the China box (and NaN)
/// come back unchanged.
LatLon wgs84_to_gcj02(double latitude, double longitude);

/// (latitude offset, longitude offset) in degrees, to be added to the input.
LatLon delta(double latitude, double longitude);

}  // namespace velmora_core::geo
