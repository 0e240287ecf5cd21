// The media-key tap and the Accessibility permission as the shell uses them.
#pragma once

#include "platform/macos/accessibility.hpp"
#include "platform/macos/media_keys.hpp"
