// nimbra-print-user-context-service: the per-user tray program.
#include "kit/httpserver/server.hpp"
#include "usercontextservice/main/app.hpp"

int main(int argc, char** argv) {
  kit::httpserver::BoundAllocatorArenas();
  return usercontextservice::main::Main(argc, argv);
}
