/*
 * Sorts a request's Authorization header into absent, unparsable or parsed, and lets each access
 * check decide from that outcome and a plain comparison with the configured names and passwords.
 * Nothing is remembered between requests, so the answer follows the cluster's settings at the time
 * of the call.
 */
#include "access.h"

namespace devcluster {

namespace {

enum class Presented { kNone, kMalformed, kGiven };

// Fills user and password for the caller; they are meant to be read only after kGiven. A header
// that does not parse stays apart from a missing one, so it cannot pass as an anonymous request.
Presented credentials_of(const HttpRequest &request, std::string &user, std::string &password) {
    const std::string *authorization = request.header("authorization");
    if (authorization == nullptr) {
        return Presented::kNone;
    }
    return parse_basic_credentials(*authorization, user, password) ? Presented::kGiven
                                                                   : Presented::kMalformed;
}

// An empty admin.user means there is no administrator. Without the first test, credentials with an
// empty name and an empty password would match that unset account.
bool is_admin(const std::string &user, const std::string &password, const AdminCredentials &admin) {
    return !admin.user.empty() && user == admin.user && password == admin.password;
}

bool owns_bucket(const std::string &user, const std::string &password,
                 const BucketSettings &bucket) {
    return user == bucket.name && password == bucket.password;
}

}  // namespace

bool may_read_bucket(const HttpRequest &request, const BucketSettings &bucket,
                     const AdminCredentials &admin) {
    std::string user, password;
    switch (credentials_of(request, user, password)) {
        case Presented::kNone:
            return bucket.password.empty();
        case Presented::kMalformed:
            return false;
        case Presented::kGiven:
            return is_admin(user, password, admin) || owns_bucket(user, password, bucket);
    }
    return false;
}

bool may_read_pools(const HttpRequest &request, const Cluster &cluster,
                    const AdminCredentials &admin) {
    std::string user, password;
    switch (credentials_of(request, user, password)) {
        case Presented::kNone:
            return true;
        case Presented::kMalformed:
            return false;
        case Presented::kGiven:
            if (is_admin(user, password, admin)) {
                return true;
            }
            for (const auto &bucket : cluster.buckets()) {
                if (owns_bucket(user, password, bucket.settings)) {
                    return true;
                }
            }
            return false;
    }
    return false;
}

bool may_read_cluster(const HttpRequest &request, const Cluster &cluster,
                      const AdminCredentials &admin) {
    if (admin.user.empty()) {
        return may_read_pools(request, cluster, admin);
    }
    std::string user, password;
    // The order matters: credentials_of fills the strings that is_admin then compares. A request
    // without credentials is refused here, unlike in may_read_pools.
    return credentials_of(request, user, password) == Presented::kGiven &&
           is_admin(user, password, admin);
}

}  // namespace devcluster
