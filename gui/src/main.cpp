#include "app/startup.hpp"

int main(int argc, char** argv) { return ostrevan::run_program(argc, argv); }
