#pragma once
// The field tables of the automation records, for files that read or write them.
#include "core/automation/automation_records/automation_records.hpp"
#include "util/record.hpp"

namespace zephlin::automation {
const util::rec::Table<Trigger>& record_table(const Trigger*);
const util::rec::Table<Profile>& record_table(const Profile*);
const util::rec::Table<Job>& record_table(const Job*);
const util::rec::Table<AlertRule>& record_table(const AlertRule*);
const util::rec::Table<AlertChannel>& record_table(const AlertChannel*);
const util::rec::Table<NetSense>& record_table(const NetSense*);
const util::rec::Table<NetSwitch>& record_table(const NetSwitch*);
const util::rec::Table<ProfileMatch>& record_table(const ProfileMatch*);
const util::rec::Table<ProfileInput>& record_table(const ProfileInput*);
const util::rec::Table<TriggerInput>& record_table(const TriggerInput*);
const util::rec::Table<JobInput>& record_table(const JobInput*);
const util::rec::Table<AlertRuleInput>& record_table(const AlertRuleInput*);
const util::rec::Table<AlertChannelInput>& record_table(const AlertChannelInput*);
const util::rec::Table<AlertTestInput>& record_table(const AlertTestInput*);
}  // namespace zephlin::automation
