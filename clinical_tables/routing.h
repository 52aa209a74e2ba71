// The table routing for plain tables: DESC, and SELECT (a bare table name, the read of an
// UPDATE) with the index choice from the configuration file. The clinical families join
// here later; statements this routing cannot run yet are refused as not supported.
#pragma once

#include "sql/config.h"
#include "sql/dispatch.h"

namespace qor::tables {

class PlainRouting : public sql::Routing {
 public:
  explicit PlainRouting(sql::Configuration config) : config_(std::move(config)) {}
  HRESULT route(sql::ExecutionContext& context, const std::string& routingName) override;

 private:
  sql::Configuration config_;
};

}  // namespace qor::tables
