// The generated wire schema, under a short namespace alias.
#pragma once

#include "talvo/drive/config/v1/vsk.pb.h"

namespace vsk {
namespace pb = ::talvo::drive::config::v1;
}
