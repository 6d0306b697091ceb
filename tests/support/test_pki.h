// Throwaway certificates for TLS tests, made with the `openssl` tool in a
// temporary directory that goes with the object: authorities, and server or
// client certificates that one of them signs.
#pragma once

#include <string>

namespace tvk::test {

class TestPki {
  public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki &) = delete;
    TestPki &operator=(const TestPki &) = delete;

    // False when something could not be made; error() says what.
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &dir() const { return dir_; }

    // A self-signed authority: <dir>/<name>.pem and <dir>/<name>.key.
    bool make_authority(const std::string &name);
    // A certificate signed by authority `ca`, for the subject alternative
    // names `alt_names` ("IP:127.0.0.1,DNS:localhost"): <dir>/<name>.pem
    // and <dir>/<name>.key.
    bool make_certificate(const std::string &name, const std::string &ca,
                          const std::string &alt_names);

    std::string pem(const std::string &name) const { return dir_ + "/" + name + ".pem"; }
    std::string key(const std::string &name) const { return dir_ + "/" + name + ".key"; }

  private:
    bool run(const std::string &command);

    std::string dir_;
    std::string error_;
};

}  // namespace tvk::test
