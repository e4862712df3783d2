#pragma once
// The step before generation: the rule-set folder looked at once and its text sets converted into
// the "<id>.source.json" files the kernel reads, so that generation itself touches no file.
#include <string>
#include <vector>

#include "config/config.hpp"

namespace zephlin::rule_set_folder {

// The folder of data_dir (none without one), each of `catalog`'s text sets prepared: a compiled set
// kept as it is, a text set converted (a file that already holds the converted text is left alone),
// or the warning that says why the set has no file the kernel can load.
config::RuleSetFolder read_rule_set_folder(const std::string& data_dir, const std::vector<RuleSetEntry>& catalog);
// The same for the sets generation will declare from these inputs.
config::RuleSetFolder read_rule_set_folder(const config::ConfigInputs& inputs);

}  // namespace zephlin::rule_set_folder
