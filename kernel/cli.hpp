#pragma once
// The kernel's command line: run, check, version, rule-set compile/decompile.

namespace zephlin::kernel {

int cli_main(int argc, char** argv);

}  // namespace zephlin::kernel
