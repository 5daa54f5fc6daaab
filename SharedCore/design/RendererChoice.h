#pragma once

#include <QString>

namespace quorvel::design {

/// True when an OpenGL renderer name is a software rasteriser (Mesa's llvmpipe, softpipe, swrast).
bool isSoftwareGlRenderer(const QString &renderer);

/// Called once after the application object exists and before the first Qt Quick window: where
/// OpenGL would only be emulated on the processor (no GPU, a virtual machine, Xvfb), draws with
/// Qt Quick's own software renderer, which repaints only what changed, instead of rasterising every
/// frame whole. An explicit QT_QUICK_BACKEND or QSG_RHI_BACKEND choice is kept.
void preferSoftwareRendererWithoutGpu();

} // namespace quorvel::design
