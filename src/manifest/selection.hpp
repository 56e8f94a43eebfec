#pragma once
// The selection rule: which components a request brings in and in which order they install.
// `find_component`, `Manifest::add_with_requires` and `Manifest::resolve_selection` are declared
// with the records in manifest.hpp; this header is the name to include for them.
#include "manifest/manifest.hpp"
