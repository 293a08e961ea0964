#pragma once

#include <QtCore/QString>

/// Identification of the running build, fixed when the build tree was configured.
namespace lumo::build_info {

/// The build number given to the build (0 for a developer build).
int buildNumber();

/// The source revision the build was made from (an abbreviated git commit id), or "unknown"
/// when it could not be determined.
QString revision();

} // namespace lumo::build_info
