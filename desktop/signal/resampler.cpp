#include "desktop/signal/resampler.h"

#include <algorithm>
#include <cmath>

#include "desktop/signal/sample_format.h"

namespace kivo::capture {

namespace {

constexpr std::uint32_t kFilterAboveRate = 24000;
constexpr float kCutoffHz = 10800.0f;

inline float b_part(const AntiAliasFilter& f, float x, float x1, float x2) {
    return f.b0 * x + f.b1 * x1 + f.b2 * x2;
}

void filter_into(AntiAliasFilter& f, std::span<const float> input, std::vector<float>& out) {
    std::size_t at = out.size();
    out.resize(at + input.size());
    float* y_out = out.data() + at;
    float x1 = f.x1, x2 = f.x2, y1 = f.y1, y2 = f.y2;
    for (float x : input) {
        // y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, with the term on the previous output last: the
        // recurrence through y1 is the loop's critical path, so it gets one multiply and one add.
        float y = b_part(f, x, x1, x2) - f.a2 * y2 - f.a1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        *y_out++ = y;
    }
    f.x1 = x1;
    f.x2 = x2;
    f.y1 = y1;
    f.y2 = y2;
}

}  // namespace

AntiAliasFilter anti_alias_filter_for(std::uint32_t in_rate) {
    AntiAliasFilter f;
    if (in_rate <= kFilterAboveRate)
        return f;
    float w0 = kCutoffHz / static_cast<float>(in_rate) * 6.2831855f;
    float alpha = std::sin(w0) / 1.4142135f;
    float a0 = 1.0f + alpha;
    float cos_w0 = std::cos(w0);
    f.enabled = true;
    f.b0 = (1.0f - cos_w0) * 0.5f / a0;
    f.b1 = (1.0f - cos_w0) / a0;
    f.b2 = f.b0;
    f.a1 = -2.0f * cos_w0 / a0;
    f.a2 = (1.0f - alpha) / a0;
    return f;
}

Resampler new_resampler(std::uint32_t in_rate, std::uint32_t out_rate) {
    Resampler r;
    r.in_rate = in_rate;
    r.out_rate = out_rate;
    r.filter = anti_alias_filter_for(in_rate);
    return r;
}

void resample_into(Resampler& r, std::span<const float> input, std::vector<float>& out) {
    if (input.empty() || r.in_rate == 0 || r.out_rate == 0)
        return;
    if (r.in_rate == r.out_rate) {
        out.insert(out.end(), input.begin(), input.end());
        return;
    }
    if (r.filter.enabled)
        filter_into(r.filter, input, r.pending);
    else
        r.pending.insert(r.pending.end(), input.begin(), input.end());

    const std::vector<float>& p = r.pending;
    const std::size_t n = p.size();
    const double step = static_cast<double>(r.in_rate) / static_cast<double>(r.out_rate);
    out.reserve(out.size() + static_cast<std::size_t>(std::ceil(static_cast<double>(n) / step)) +
                1);
    // The position never goes below 0 (it starts at 0, grows by a positive step and loses only its
    // whole part), so truncation is its floor.
    double position = r.position;
    for (;;) {
        auto i = static_cast<std::size_t>(position);
        if (i + 1 >= n)
            break;
        auto frac = static_cast<float>(position - static_cast<double>(i));
        out.push_back((p[i + 1] - p[i]) * frac + p[i]);
        position += step;
    }
    std::size_t consumed = std::min(static_cast<std::size_t>(position), n);
    r.position = position - static_cast<double>(consumed);
    r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(consumed));
}

std::vector<float> resample(Resampler& r, std::span<const float> input) {
    std::vector<float> out;
    resample_into(r, input, out);
    return out;
}

}  // namespace kivo::capture
