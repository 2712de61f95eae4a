// Person photos: the feature switch, the data-URL form of a stored JPEG, the
// reading of one person's photo and the checked store of an upload. Images are
// never decoded or re-encoded here; the thumbnail is made by the client.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko {

inline constexpr std::size_t kMaxPhotoBytes = 204800;
inline constexpr std::size_t kMaxThumbBytes = 32768;

bool photos_feature_enabled(db::Connection& conn);
// JPEG start (FF D8 FF) and end (FF D9) markers on more than 4 bytes.
bool is_jpeg(std::span<const std::uint8_t> bytes);
std::string jpeg_data_url(std::string_view bytes);
Result<std::string> person_photo_json(db::Connection& conn, std::int64_t user_no);
// Both texts are Base64; a refusal leaves the stored photo unchanged.
Result<void> save_person_photo(db::Connection& conn, std::int64_t user_no, std::string_view photo,
                               std::string_view thumb, std::string_view updated_by);

}  // namespace veko
