#include "push/notification_title.h"

namespace sunup::push {

std::string notificationTitle(std::string_view cityName) { return std::string(cityName); }

}  // namespace sunup::push
