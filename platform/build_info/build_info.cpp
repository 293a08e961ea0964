/*
 * Returns the build number and revision fixed by compile-time macros.
 */
#include <platform/build_info/build_info.h>

namespace lumo::build_info {

int buildNumber()
{
    return LUMO_BUILD_INFO_NUMBER;
}

QString revision()
{
    return QStringLiteral(LUMO_BUILD_INFO_REVISION);
}

} // namespace lumo::build_info
