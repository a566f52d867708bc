#include "app_lib/lib.hpp"

int main(int argc, char** argv) { return app_lib::app_main(argc, argv); }
