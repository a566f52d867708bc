// The "autovideoflip" element for GStreamer releases before 1.24, which lack it.
// The web view's recorder puts one in front of every video encoder and records
// nothing when it is missing. Here it is a bin around the stock "videoflip", with
// the newer element's "video-direction" property passed through to it.
//
// The shell puts this folder on GST_PLUGIN_PATH for its web processes. On 1.24 and
// later the plugin registers nothing, so GStreamer's own element is used.
#include <gst/gst.h>
#include <gst/video/video.h>

// GStreamer's plugin description names the package that built it.
#define PACKAGE "velmora"

namespace {

struct VelmoraFlip {
    GstBin parent;
    GstElement* flip;  // owned by the bin; "identity" when videoflip is missing
    bool can_flip;
};

struct VelmoraFlipClass {
    GstBinClass parent;
};

enum { PROP_0, PROP_VIDEO_DIRECTION };

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw(ANY)"));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw(ANY)"));

GType velmora_flip_get_type();
G_DEFINE_TYPE(VelmoraFlip, velmora_flip, GST_TYPE_BIN)

void ghost(VelmoraFlip* self, const char* name, GstStaticPadTemplate* tmpl) {
    GstPad* target = gst_element_get_static_pad(self->flip, name);
    GstPadTemplate* t = gst_static_pad_template_get(tmpl);
    gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new_from_template(name, target, t));
    gst_object_unref(t);
    gst_object_unref(target);
}

void velmora_flip_init(VelmoraFlip* self) {
    // Made here, not when the plugin is registered: loading another plugin from
    // inside a plugin's registration would wait on GStreamer's own loading lock.
    self->flip = gst_element_factory_make("videoflip", nullptr);
    self->can_flip = self->flip != nullptr;
    if (!self->flip) self->flip = gst_element_factory_make("identity", nullptr);
    gst_bin_add(GST_BIN(self), self->flip);
    ghost(self, "sink", &sink_template);
    ghost(self, "src", &src_template);
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    auto* self = reinterpret_cast<VelmoraFlip*>(object);
    if (id != PROP_VIDEO_DIRECTION) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
        return;
    }
    if (self->can_flip) g_object_set_property(G_OBJECT(self->flip), "video-direction", value);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* param) {
    auto* self = reinterpret_cast<VelmoraFlip*>(object);
    if (id != PROP_VIDEO_DIRECTION) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
        return;
    }
    if (self->can_flip)
        g_object_get_property(G_OBJECT(self->flip), "video-direction", value);
    else
        g_value_set_enum(value, GST_VIDEO_ORIENTATION_IDENTITY);
}

void velmora_flip_class_init(VelmoraFlipClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = set_property;
    object->get_property = get_property;
    g_object_class_install_property(
        object, PROP_VIDEO_DIRECTION,
        g_param_spec_enum("video-direction", "Video direction", "Rotation and flipping",
                          GST_TYPE_VIDEO_ORIENTATION_METHOD, GST_VIDEO_ORIENTATION_IDENTITY,
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_CONTROLLABLE)));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(element, "Flip a video", "Filter/Effect/Video",
                                          "Rotates and flips video frames (videoflip under the newer name)",
                                          "Velmora");
}

gboolean plugin_init(GstPlugin* plugin) {
    guint major = 0, minor = 0, micro = 0, nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    if (major > 1 || (major == 1 && minor >= 24)) return TRUE;
    return gst_element_register(plugin, "autovideoflip", GST_RANK_NONE, velmora_flip_get_type());
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, velmoraflip,
                  "autovideoflip for GStreamer releases that lack it", plugin_init, "1.0", "Proprietary", PACKAGE,
                  "com.draveno.velmora")
