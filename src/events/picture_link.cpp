/*
 * Builds a picture URL and takes the photo path back out.
 */
#include "events/picture_link.h"

std::string pictureUrlOf(std::string_view prefix, std::string_view photo) {
  std::string url;
  url.reserve(prefix.size() + 1 + photo.size());
  url.append(prefix).append(1, '/').append(photo);
  return url;
}

std::string photoOfPictureUrl(std::string_view prefix, std::string_view url) {
  // The size check keeps the index in range and refuses an empty path.
  if (url.size() <= prefix.size() + 1 || !url.starts_with(prefix) || url[prefix.size()] != '/') return {};
  return std::string(url.substr(prefix.size() + 1));
}
