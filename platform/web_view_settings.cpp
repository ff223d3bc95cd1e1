/*
 * Sets the switches of one web view in a single pass; what it does not name stays at WebKit's
 * default.
 */
#include "platform/web_view_settings.h"

namespace q {

void applyWebViewSettings(WebKitSettings* settings, const GlFindings& gl, bool consoleToStdout) {
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_media(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  // Lets script start sound and video by itself; otherwise playback would wait for a click or a
  // key press.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // recording narration and voice samples (granted for the app page only)
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, consoleToStdout);
  if (gl.software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace q
