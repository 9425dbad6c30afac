// What the benchmarks compute of their timings (medians, 99th percentiles,
// microseconds since a start) and how they report a measure: its figure of
// every round beside the plain-TLS floor's, and the rounds' ratios.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace BenchStats {

using Clock = std::chrono::steady_clock;

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

inline double Percentile99(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() * 99 / 100];
}

inline double MicrosSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One measure's figures of every round.
struct Series {
    std::vector<double> measured;
    std::vector<double> floor;
    std::vector<double> ratio;

    void Add(double measuredFigure, double floorFigure)
    {
        measured.push_back(measuredFigure);
        floor.push_back(floorFigure);
        ratio.push_back(measuredFigure / floorFigure);
    }
};

// The medians of a measure and of its ratios, against the target ratio.
inline void PrintRow(const char* what, const Series& s, const char* unit, bool lowerIsBetter, double target)
{
    double ratio = Median(s.ratio);
    bool met = lowerIsBetter ? ratio <= target : ratio >= target;
    printf("%-28s %12.1f %12.1f %-6s ratio %.2f (target %s %.2f: %s)\n", what, Median(s.measured), Median(s.floor),
           unit, ratio, lowerIsBetter ? "<=" : ">=", target, met ? "met" : "missed");
}

}  // namespace BenchStats
