// Saving one person form: every check of the form, then the users row, the
// access row, the employment history, the profile and the assignment, all in one
// immediate transaction. Also the access-row write shared by the batch changes
// and the import, and the enrolment view of a person.
// Thread-safety: each call works on its own or the caller's connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"
#include "people/person_form.h"

namespace veko::people {

// mode, zone, group_id, zone2, patrol, fp_card_omit, card_fp_omit, expire_enable,
// guest, pwd_change, antipassback, expire_y, expire_m, expire_d
struct AccessFields {
  std::int64_t mode = 0, zone = 0, group_id = 0, zone2 = 0;
  bool patrol = false, fp_card_omit = true, card_fp_omit = true, expire_enable = false;
  bool guest = false, pwd_change = false, antipassback = false;
  std::int64_t expire_y = 0, expire_m = 0, expire_d = 0;
};

Result<void> insert_person_row(db::Connection& conn, std::int64_t user_no, const AccessFields& f);
Result<void> check_position_capacity(db::Connection& conn, std::int64_t user_no);

// {"user_no","person_id","card_tag","name","alias","emp_id","pending_clear"}
Result<std::string> enrollment_people(db::Connection& conn, std::int64_t user_no);

struct SavedPerson {
  std::int64_t user_no = 0;
  std::string message;
  std::string person_json;  // enrollment_people of the saved person
};

// The save on the caller's connection, inside the caller's immediate
// transaction; on a refusal the caller rolls back (rows may have been written).
Result<SavedPerson> save_person_in(db::Connection& conn, const FormMap& form,
                                   std::string_view actor);

// Opens its own connection and transaction; answers {"ok":..,"msg":..[,"user_no","person"]}.
std::string save_person(const std::string& database_path, const FormMap& form,
                        std::string_view actor);

}  // namespace veko::people
