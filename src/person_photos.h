// Person photos: the feature switch, the data-URL form of a stored JPEG and the
// reading of one person's photo. Storing uploads is not open yet: the save
// refuses with a clear text.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko {

bool photos_feature_enabled(db::Connection& conn);
std::string jpeg_data_url(std::string_view bytes);
Result<std::string> person_photo_json(db::Connection& conn, std::int64_t user_no);
Result<void> save_person_photo(db::Connection& conn, std::int64_t user_no, std::string_view photo,
                               std::string_view thumb, std::string_view updated_by);

}  // namespace veko
