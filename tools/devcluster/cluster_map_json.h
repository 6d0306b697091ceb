// The cluster map document that the cluster manager streams: one bucket's
// nodes, credentials and, for a vbucket bucket, the vbucket table (and the
// forward table while a rebalance runs).
#pragma once

#include <string>

#include "cluster.h"

namespace devcluster {

// The map of `bucket` as one line of JSON. `this_node` is the id of the node
// whose REST port serves the document (its entry gets "thisNode": true), or
// -1 for none.
std::string cluster_map_json(const Cluster &cluster, const Bucket &bucket, int this_node);

}  // namespace devcluster
