#include "gnome/pipewire_params.h"

#include <pipewire/core.h>
#include <spa/buffer/buffer.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

const struct spa_pod* halvorine_video_formats(uint8_t* buffer, size_t size) {
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, (uint32_t)size);
  struct spa_rectangle preferred = SPA_RECTANGLE(1280, 720);
  struct spa_rectangle smallest = SPA_RECTANGLE(1, 1);
  struct spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
  struct spa_fraction rate = SPA_FRACTION(0, 1);
  struct spa_fraction slowest = SPA_FRACTION(0, 1);
  struct spa_fraction fastest = SPA_FRACTION(1000, 1);
  return (const struct spa_pod*)spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                             SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &smallest, &largest),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest));
}

const struct spa_pod* halvorine_video_buffers(uint8_t* buffer, size_t size) {
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, (uint32_t)size);
  return (const struct spa_pod*)spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
}

int halvorine_video_size(const struct spa_pod* format, uint32_t* width, uint32_t* height) {
  struct spa_video_info_raw info;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (format == NULL || spa_format_parse(format, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    return 0;
  }
  spa_zero(info);
  if (spa_format_video_raw_parse(format, &info) < 0) return 0;
  if (info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA) return 0;
  *width = info.size.width;
  *height = info.size.height;
  return 1;
}

void halvorine_core_add_listener(struct pw_core* core, struct spa_hook* listener,
                                 const struct pw_core_events* events, void* data) {
  pw_core_add_listener(core, listener, events, data);
}
