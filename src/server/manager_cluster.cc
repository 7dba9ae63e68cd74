/*
 * Forwards each ManagerCluster call to m_, handing arguments and results through unchanged.
 * NodeName is the exception, as it searches the node list itself. No state is kept and no error is
 * handled at this layer, so callers see exactly what m_ returns.
 */
#include <utility>

#include "src/server/server.h"

namespace quorvane::server {

// Scans the nodes in order and returns the first match, or nullopt when no node has the id. The
// name is returned as a copy, so it stays valid after the node list is gone.
std::optional<std::string> ManagerCluster::NodeName(std::string_view id) {
  for (const cluster::Node& n : m_.Nodes()) {
    if (n.id == id) return n.name;
  }
  return std::nullopt;
}

void ManagerCluster::ServeNode(http::Request& r, http::Response& w,
                               bool require_client_cert) {
  // The handler is obtained anew for each request, so the client certificate requirement can
  // differ from one call to the next.
  m_.Handler(require_client_cert)(r, w);
}

base::Error ManagerCluster::ValidateLocation(const model::Flow& flow) {
  return m_.ValidateLocation(flow);
}

base::Error ManagerCluster::CanDelete(std::string_view flow_id) {
  return m_.CanDelete(flow_id);
}

std::vector<cluster::Node> ManagerCluster::Nodes() { return m_.Nodes(); }

base::Result<cluster::IssuedToken> ManagerCluster::JoinToken() {
  return m_.JoinToken();
}

base::Error ManagerCluster::Edit(
    std::string_view id, std::string_view name,
    const std::map<std::string, std::string>& labels,
    std::optional<bool> assign) {
  return m_.Edit(id, name, labels, assign);
}

base::Result<std::string> ManagerCluster::Drain(std::string_view id) {
  return m_.Drain(id);
}

base::Error ManagerCluster::Resume(std::string_view id) {
  return m_.Resume(id);
}

base::Error ManagerCluster::Remove(std::string_view id, bool force) {
  return m_.Remove(id, force);
}

cluster::Deployment ManagerCluster::Deployment(const model::Flow& flow) {
  return m_.Deployment(flow);
}

base::Result<cluster::FlowStats> ManagerCluster::Stats(
    std::string_view flow_id, std::string_view node_id) {
  return m_.Stats(flow_id, node_id);
}

base::Result<cluster::Status> ManagerCluster::Status() { return m_.Status(); }

base::Error ManagerCluster::Command(const base::Context& ctx,
                                    std::string_view node_id,
                                    std::string_view kind, int64_t item_id,
                                    cluster::Result* result) {
  return m_.Command(ctx, node_id, kind, item_id, result);
}

// The request is taken by value and moved on, so a caller that moves it in avoids copying the JSON
// tree.
base::Error ManagerCluster::Diagnose(const base::Context& ctx,
                                     std::string_view node_id,
                                     base::json::Value request,
                                     cluster::Result* result) {
  return m_.Diagnose(ctx, node_id, std::move(request), result);
}

}  // namespace quorvane::server
