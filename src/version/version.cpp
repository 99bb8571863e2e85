/*
 * Gives the update and report addresses that were fixed when the program was built.
 */
#include "version/version.h"

#include "version/build_settings.h"

namespace tarnwell::version {

std::string DefaultUpdateBaseURL() { return TARNWELL_BUILD_UPDATE_BASE_URL; }
std::string DefaultMailReportURL() { return TARNWELL_BUILD_MAIL_REPORT_URL; }

}  // namespace tarnwell::version
