// Test support: real run and study folders, made by the run and study drivers with the test
// agent, and the edits tests make to them afterwards. For tests only. The makers set the test
// agent's plan in the process environment, so they run one at a time; the editors are safe
// from any thread for distinct folders.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runs/records.h"

namespace zevu::test_support {

// The plan of an agent that does the whole task: a perfect answers file, the exact T5
// artifact, a final message and a log naming its model and tokens.
std::string perfectAgentPlan();

// Runs arms with the test agent under plan and returns the run folder made in outputBase; ""
// (and a test failure) when the run did not complete.
std::string makeRunFolder(const std::string& outputBase, const std::vector<std::string>& arms,
                          const std::string& plan = perfectAgentPlan());

// Runs a study of repeats runs of arms with the perfect agent and returns the study folder
// made in outputBase; "" (and a test failure) when the study did not complete.
std::string makeStudyFolder(const std::string& outputBase, const std::vector<std::string>& arms,
                            std::int64_t repeats);

// Copies folder with everything in it into parent, under the same name, and returns the copy.
std::string copyFolder(const std::string& folder, const std::string& parent);

// Removes path with everything in it, following no link.
void removeAll(const std::string& path);

// Reads the RECEIPT.json of the run folder, lets change edit the receipt, and writes it back in
// its exact form, as the run driver would have written the edited receipt.
void editReceipt(const std::string& folder, const std::function<void(receipt&)>& change);

}  // namespace zevu::test_support
