// velmoranth-recorder: the program's entry; everything happens in run().
#include "shell/assets.h"
#include "shell/run.h"

int main(int argc, char** argv) { return vr::shell::run(argc, argv, vr::shell::embedded_assets()); }
