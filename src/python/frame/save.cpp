#include "python/frame/save.h"

namespace morvel::python::save {

std::string_view model_tag_name(uint8_t tag) { return morvel::save::model_tag_name(tag); }

}  // namespace morvel::python::save
