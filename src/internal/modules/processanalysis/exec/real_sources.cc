/*
 * Builds the factory that turns an ExecSourceKind into a source object. The lambda holds its own
 * copy of procRoot, so it stays usable after RealExecSources returns; a kind without a case here
 * yields nullptr.
 */
#include "internal/modules/processanalysis/exec/real_sources.h"

#include "internal/modules/processanalysis/exec/bpf_source.h"
#include "internal/modules/processanalysis/exec/connector_source.h"

namespace vx::processanalysis {

ExecSourceFactory RealExecSources(std::string procRoot) {
  return [procRoot = std::move(procRoot)](ExecSourceKind kind) -> std::unique_ptr<ExecSource> {
    switch (kind) {
      case ExecSourceKind::Ebpf: {
        BpfExecSource::Options o;
        o.procRoot = procRoot;
        return std::make_unique<BpfExecSource>(o);
      }
      case ExecSourceKind::Connector: {
        ConnectorExecSource::Options o;
        o.procRoot = procRoot;
        return std::make_unique<ConnectorExecSource>(o);
      }
      default: return nullptr;
    }
  };
}

}  // namespace vx::processanalysis
