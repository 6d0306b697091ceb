// The view interface of one node, at its "quorvApiBase":
//   GET /<bucket>/_design/<ddoc>/_view/<view>[?limit=N&skip=N&descending=true]
// answers {"total_rows":N,"rows":[{"id":K,"key":K,"value":V},...]} with one
// row per live item of the bucket, ordered by key (any design document and
// view name will do: every view maps each item to its key and value). A
// result above a few kilobytes is sent chunked, a piece at a time, so
// streaming clients see several pieces. Credentials as for the bucket's map;
// every other path answers 404.
#pragma once

#include <memory>

#include "access.h"
#include "cluster.h"
#include "event_loop.h"
#include "store.h"

namespace devcluster {

class ViewServer : public Server {
  public:
    ViewServer(EventLoop &loop, const Cluster &cluster, Store &store, const AdminCredentials &admin)
        : Server(loop), cluster_(cluster), store_(store), admin_(admin) {}

  protected:
    std::unique_ptr<Connection> make_connection(int fd) override;

  private:
    class ViewConnection;

    const Cluster &cluster_;
    Store &store_;
    const AdminCredentials &admin_;
};

}  // namespace devcluster
