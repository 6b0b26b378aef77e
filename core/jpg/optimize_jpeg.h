#pragma once
#include <string>
#include "core/flags.h"

// Optimises one JPEG file in place (or answers a preview request); reports through ff->status.
void optimize_jpeg(const std::string& file_name, file_flags* ff);
