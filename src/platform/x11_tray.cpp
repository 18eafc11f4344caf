// The tray icon on Linux desktops: a StatusNotifierItem through libayatana-appindicator3, with a
// GTK menu exported over dbusmenu. Its events are dispatched by the GLib main context, which
// poll() pumps from the frame loop, so every handler runs on the GUI thread.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/tray.h"

namespace hushwave::platform {
namespace {

class AppIndicatorTray;
AppIndicatorTray* live_tray = nullptr;  // the one tray icon of the process, for quit_now

// The picture's file and folder, for a signal that ends the process (a log-out sends SIGTERM):
// written once before the handlers go in, read only by them.
char signal_icon_path[512];
char signal_icon_dir[512];
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Removes the picture, then lets the signal end the process as it would have (unlink and rmdir
// are async-signal-safe).
void remove_picture_and_end(int signal) {
    if (signal_icon_path[0] != '\0') ::unlink(signal_icon_path);
    if (signal_icon_dir[0] != '\0') ::rmdir(signal_icon_dir);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Installs remove_picture_and_end for the ending signals whose action is still the default (an
// embedding program's own handler stays).
void clean_up_on_ending_signals(const std::string& path, const std::string& dir) {
    if (path.size() >= sizeof signal_icon_path || dir.size() >= sizeof signal_icon_dir) return;
    std::memcpy(signal_icon_path, path.c_str(), path.size() + 1);
    std::memcpy(signal_icon_dir, dir.c_str(), dir.size() + 1);
    for (int signal : ENDING_SIGNALS) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = remove_picture_and_end;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

// The notification-area service of the desktop: the StatusNotifierWatcher on the session bus.
// Without it AppIndicator would fall back to an XEmbed icon that nothing may show.
std::expected<void, std::string> watcher_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::string text = error ? error->message : "no session bus";
        g_clear_error(&error);
        return std::unexpected("session bus: " + text);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        std::string text = error ? error->message : "no reply";
        g_clear_error(&error);
        return std::unexpected("session bus: " + text);
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned) return std::unexpected(std::string("no StatusNotifierWatcher on the session bus"));
    return {};
}

class AppIndicatorTray final : public Tray {
public:
    explicit AppIndicatorTray(TrayOptions options) : options_(std::move(options)) { live_tray = this; }

    ~AppIndicatorTray() override {
        if (live_tray == this) live_tray = nullptr;
        if (indicator_ != nullptr) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        remove_picture();
    }

    // The icon itself leaves with the process's bus connection; its picture file would stay.
    void remove_picture() {
        signal_icon_path[0] = signal_icon_dir[0] = '\0';
        if (!icon_path_.empty()) g_remove(icon_path_.c_str());
        if (!icon_dir_.empty()) g_rmdir(icon_dir_.c_str());
        icon_path_.clear();
        icon_dir_.clear();
    }

    std::expected<void, std::string> build() {
        // AppIndicator takes icons by file, so the picture goes to a private directory as PNG.
        GError* error = nullptr;
        gchar* dir = g_dir_make_tmp("hushwave-tray-XXXXXX", &error);
        if (dir == nullptr) {
            std::string text = error->message;
            g_clear_error(&error);
            return std::unexpected("icon directory: " + text);
        }
        icon_dir_ = dir;
        g_free(dir);
        icon_path_ = icon_dir_ + "/hushwave.png";
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(options_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     options_.icon_width, options_.icon_height,
                                                     options_.icon_width * 4, nullptr, nullptr);
        const gboolean saved = gdk_pixbuf_save(pixbuf, icon_path_.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            std::string text = error->message;
            g_clear_error(&error);
            icon_path_.clear();
            return std::unexpected("icon: " + text);
        }

        GtkWidget* menu = menu_ = gtk_menu_new();
        std::vector<GtkWidget*> items;
        for (TrayMenuEntry& entry : options_.menu) {
            GtkWidget* item = entry.text.empty() ? gtk_separator_menu_item_new()
                                                 : gtk_menu_item_new_with_label(entry.text.c_str());
            if (!entry.text.empty())
                g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                     auto* e = static_cast<TrayMenuEntry*>(data);
                                     if (e->on_activate) e->on_activate();
                                 }),
                                 &entry);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
            gtk_widget_show(item);
            items.push_back(item);
        }

        clean_up_on_ending_signals(icon_path_, icon_dir_);
        indicator_ = app_indicator_new_with_path("hushwave", "hushwave", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon_dir_.c_str());
        app_indicator_set_title(indicator_, options_.tooltip.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        if (options_.activate_entry && *options_.activate_entry < items.size())
            app_indicator_set_secondary_activate_target(indicator_, items[*options_.activate_entry]);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        poll();
        return {};
    }

    void poll() override {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    void set_status(const std::string& text) override {
        if (indicator_ == nullptr || text == status_) return;
        status_ = text;
        const std::string title = text.empty() ? options_.tooltip : options_.tooltip + " \u2014 " + text;
        app_indicator_set_title(indicator_, title.c_str());
        // The status line exists only while there is something to say: the menu is otherwise the
        // two entries and the separator it always was.
        if (status_item_ != nullptr) {
            gtk_widget_destroy(status_item_);
            gtk_widget_destroy(status_separator_);
            status_item_ = status_separator_ = nullptr;
        }
        if (!text.empty()) {
            status_item_ = gtk_menu_item_new_with_label(text.c_str());
            gtk_widget_set_sensitive(status_item_, FALSE);
            status_separator_ = gtk_separator_menu_item_new();
            gtk_menu_shell_prepend(GTK_MENU_SHELL(menu_), status_separator_);
            gtk_menu_shell_prepend(GTK_MENU_SHELL(menu_), status_item_);
            gtk_widget_show(status_item_);
            gtk_widget_show(status_separator_);
        }
        poll();
    }

private:
    TrayOptions options_;
    GtkWidget* menu_ = nullptr;
    GtkWidget* status_item_ = nullptr;
    GtkWidget* status_separator_ = nullptr;
    std::string status_;
    AppIndicator* indicator_ = nullptr;
    std::string icon_dir_;
    std::string icon_path_;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> create_tray(TrayOptions options) {
    if (options.icon_width <= 0 || options.icon_height <= 0 ||
        options.icon_rgba.size() != static_cast<std::size_t>(options.icon_width) * options.icon_height * 4)
        return std::unexpected(std::string("icon: size does not match the picture"));
    if (auto present = watcher_present(); !present) return std::unexpected(present.error());
    gtk_disable_setlocale();  // number formats stay in the C locale
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("GTK cannot open the display"));
    auto tray = std::make_unique<AppIndicatorTray>(std::move(options));
    if (auto built = tray->build(); !built) return std::unexpected(built.error());
    return tray;
}

void quit_now(int status) {
    if (live_tray != nullptr) live_tray->remove_picture();
    std::_Exit(status);
}

}  // namespace hushwave::platform
