#pragma once

// The test certificates made by the build (tests/integration/CMakeLists.txt): "<dir>/trusted" and
// "<dir>/other" name a CA and a server certificate each; the program trusts "trusted" through
// VELMORA_EXTRA_CA_FILE. Tests get the directory through VELMORA_TEST_PKI_DIR.

#include <QtGlobal>
#include <string>

inline std::string pki(const char* name) {
    return qEnvironmentVariable("VELMORA_TEST_PKI_DIR").toStdString() + "/" + name;
}
