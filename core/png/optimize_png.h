#pragma once
#include <string>
#include "core/flags.h"

// Optimises one PNG file in place (or writes previews); reports through ff->status.
void optimize_png(const std::string& file_name, file_flags* ff);
