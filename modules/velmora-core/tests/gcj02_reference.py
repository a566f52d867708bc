#!/usr/bin/python3
"""Independent GCJ-02 forward transform with Python floats, used as a test oracle.

Reads "lat lon" pairs from the command line (lat1 lon1 lat2 lon2 ...) and prints one
line per pair: the converted latitude and longitude as repr() floats.
"""
import math
import sys

A = 6378245.0
EE = 0.006693421622965943
A_ONE_MINUS_EE = 6335552.717000426
PI = math.pi


def in_box(lat, lon):
    return 73.66 <= lon <= 135.05 and 3.86 <= lat <= 53.55


def transform(lat, lon):
    x = lon - 105.0
    y = lat - 35.0
    h = (20.0 * math.sin(6.0 * x * PI) + 20.0 * math.sin(2.0 * x * PI)) * 2.0 / 3.0
    t_lat = (-100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * math.sqrt(abs(x)) + h
             + (20.0 * math.sin(y * PI) + 40.0 * math.sin(y / 3.0 * PI)) * 2.0 / 3.0
             + (160.0 * math.sin(y / 12.0 * PI) + 320.0 * math.sin(y / 30.0 * PI)) * 2.0 / 3.0)
    t_lon = (300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * math.sqrt(abs(x)) + h
             + (20.0 * math.sin(x * PI) + 40.0 * math.sin(x / 3.0 * PI)) * 2.0 / 3.0
             + (150.0 * math.sin(x / 12.0 * PI) + 300.0 * math.sin(x / 30.0 * PI)) * 2.0 / 3.0)
    r = lat / 180.0 * PI
    m = 1.0 - EE * math.sin(r) ** 2
    s = math.sqrt(m)
    d_lat = t_lat * 180.0 / ((A_ONE_MINUS_EE / (m * s)) * PI)
    d_lon = t_lon * 180.0 / ((A / s) * math.cos(r) * PI)
    return lat + d_lat, lon + d_lon


def main(argv):
    values = [float(v) for v in argv]
    for lat, lon in zip(values[0::2], values[1::2]):
        if in_box(lat, lon):
            lat, lon = transform(lat, lon)
        print(repr(lat), repr(lon))


if __name__ == "__main__":
    main(sys.argv[1:])
