// The link between an archived photo and the picture URL reported to the WMS.
//
// The scanner station reports camera.picture_url_prefix, "/" and the photo's path relative
// to the archive, joined as they are (a prefix ending in "/" gives "//", an empty one a
// leading "/"). The redelivery reads the photo back out of a journaled URL for its event
// record. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

// prefix + "/" + photo.
[[nodiscard]] std::string pictureUrlOf(std::string_view prefix, std::string_view photo);

// The archive-relative photo path of `url` when it is prefix + "/" + a path (one of ours);
// empty for every other URL, the empty one included.
[[nodiscard]] std::string photoOfPictureUrl(std::string_view prefix, std::string_view url);
