// The computer's model and the operating system's version, for the report.
#pragma once

#include <filesystem>
#include <string>

namespace korvani::Systeminfo {

// /sys/class/dmi/id/product_name, "unbekannt" when it cannot be read or is empty.
[[nodiscard]] std::string modell();
[[nodiscard]] std::string modell(const std::filesystem::path& productNameFile);

// PRETTY_NAME of /etc/os-release (or /usr/lib/os-release) and the kernel
// release: "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64".
[[nodiscard]] std::string systemversion();

// PRETTY_NAME from the text of an os-release file; quotes and escapes
// removed; "Linux" when the key is missing.
[[nodiscard]] std::string prettyName(const std::string& osRelease);

// Invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string repariertesUtf8(const std::string& bytes);

}  // namespace korvani::Systeminfo
