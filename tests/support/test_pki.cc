/*
 * Builds certificates by running openssl through the shell, with all files in one temporary
 * directory. The first failure is kept in error_, which makes ok() false, so later make calls
 * return at once. An authority has to be made before the certificates it signs, because signing
 * reads its .pem and .key files.
 */
#include "test_pki.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tvk::test {

namespace {

// Elliptic-curve keys: made in milliseconds, where RSA keys take a visible
// share of a test's time.
constexpr const char *kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestPki::TestPki() {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir_template[] = "/tmp/tarvik-pki-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = dir_template;
}

TestPki::~TestPki() {
    // dir_ stays empty when mkdtemp failed, and then there is nothing to remove.
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool TestPki::run(const std::string &command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) {
        error_ = "failed: " + command;
        return false;
    }
    return true;
}

bool TestPki::make_authority(const std::string &name) {
    return ok() && run("openssl req -x509 " + std::string(kNewKey) + " -keyout " + key(name) +
                       " -out " + pem(name) + " -days 2 -subj /CN=" + name);
}

bool TestPki::make_certificate(const std::string &name, const std::string &ca,
                               const std::string &alt_names) {
    if (!ok()) {
        return false;
    }
    const std::string extensions = dir_ + "/" + name + ".ext";
    {
        // The inner block closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream out(extensions);
        out << "subjectAltName=" << alt_names << "\n"
            << "extendedKeyUsage=serverAuth,clientAuth\n";
    }
    const std::string request = dir_ + "/" + name + ".csr";
    // The second command needs the request written by the first, so && skips it when the first
    // fails.
    return run("openssl req -new " + std::string(kNewKey) + " -keyout " + key(name) + " -out " +
               request + " -subj /CN=" + name) &&
           run("openssl x509 -req -in " + request + " -CA " + pem(ca) + " -CAkey " + key(ca) +
               " -CAcreateserial -out " + pem(name) + " -days 2 -extfile " + extensions);
}

}  // namespace tvk::test
