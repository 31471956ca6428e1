#pragma once
// Where the call banner goes: the top right corner of the work area of the monitor under the
// pointer.

#include <optional>
#include <vector>

#include "desktop/tray/tray_host.h"

namespace kivo::tray {

inline constexpr double kCallBannerWidth = 508;
inline constexpr double kCallBannerHeight = 136;
inline constexpr double kCallBannerMenuHeight = 296;

// The pointer (physical pixels) divided by the window's scale factor picks the first monitor that
// contains it (left and top edges inclusive); without one the fallback monitor serves; without
// that, none (the window stays where it is).
std::optional<LogicalPoint> call_banner_position(std::optional<LogicalPoint> pointer,
                                                 std::optional<double> scale_factor,
                                                 const std::vector<MonitorArea>& monitors,
                                                 const std::optional<MonitorArea>& fallback);

}  // namespace kivo::tray
