// The notices document, built into the program from ThirdPartyNotices.txt beside this
// file (RUVO_NOTICES_FILE, its absolute path, comes from the build).
#include <cstddef>
#include <string_view>

#include "ui/ui.h"

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "ruvo_ui_notices_begin:\n"
    ".incbin \"" RUVO_NOTICES_FILE "\"\n"
    "ruvo_ui_notices_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char ruvo_ui_notices_begin[];
extern "C" const char ruvo_ui_notices_end[];

namespace ruvo::ui {

std::string_view BuiltInThirdPartyNotices() {
  return std::string_view(ruvo_ui_notices_begin, static_cast<std::size_t>(ruvo_ui_notices_end - ruvo_ui_notices_begin));
}

}  // namespace ruvo::ui
