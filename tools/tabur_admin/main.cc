// tabur-admin: tables of the table server for people (import, dump, check, stop).
#include <iostream>
#include <string>

#include "tools/tabur_admin/admin.h"

int main(int argc, char** argv) {
  qor::admin::Options options;
  std::string error;
  if (!qor::admin::parseOptions(argc, argv, &options, &error)) {
    std::cerr << error;
    return 2;
  }
  return qor::admin::run(options, std::cout, std::cerr);
}
