// Who may read what over HTTP. Credentials are HTTP Basic; a request that
// presents credentials must present valid ones, wherever it goes.
// - A bucket's resources (its map, its stream, its views): without
//   credentials only when the bucket has no password; with credentials, those
//   of the administrator or the bucket's own (user = bucket name, password =
//   the bucket's password).
// - Cluster-wide resources: with an administrator configured, only the
//   administrator's credentials; without one, as "/pools".
// - "/pools" itself: anyone, but credentials that are given must be valid for
//   the administrator or for some bucket.
#pragma once

#include <string>

#include "cluster.h"
#include "http.h"

namespace devcluster {

struct AdminCredentials {
    std::string user;  // empty: no administrator
    std::string password;
};

bool may_read_bucket(const HttpRequest &request, const BucketSettings &bucket,
                     const AdminCredentials &admin);
bool may_read_cluster(const HttpRequest &request, const Cluster &cluster,
                      const AdminCredentials &admin);
bool may_read_pools(const HttpRequest &request, const Cluster &cluster,
                    const AdminCredentials &admin);

}  // namespace devcluster
