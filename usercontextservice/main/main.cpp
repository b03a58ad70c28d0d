// nimbra-print-user-context-service: the per-user tray program.
#include "usercontextservice/main/app.hpp"

int main(int argc, char** argv) { return usercontextservice::main::Main(argc, argv); }
