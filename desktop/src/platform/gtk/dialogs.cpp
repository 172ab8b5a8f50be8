// Native dialogs. The Save dialog is built and shown on the main thread; the calling worker
// thread waits for the answer, so the window stays responsive meanwhile. Message boxes are
// shown without blocking anyone; their answer runs on a short-lived thread, since it may do
// slow work (installing an update) that must not hold up the event loop.
#include <future>
#include <system_error>
#include <thread>

#include "gtk_host.hpp"

namespace dayfold {
namespace {

class GtkDialogs final : public Dialogs {
 public:
  std::string_view name() const override { return "dialog"; }
  Status init(Host& host) override {
    host_ = &host;
    return Ok{};
  }

  Result<std::optional<std::string>> save_file(const SaveDialogOptions& options) override {
    auto answer = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
    auto future = answer->get_future();
    Host* host = host_;
    host_->post([host, options, answer] { show_save(*host, options, answer); });
    return future.get();
  }

  void message(MessageBox box, std::function<void(bool)> on_answer) override {
    auto shared = std::make_shared<Message>(Message{std::move(box), std::move(on_answer)});
    host_->post([shared] { show_message(shared); });
  }

 private:
  struct Message {
    MessageBox box;
    std::function<void(bool)> on_answer;
  };

  static void show_message(std::shared_ptr<Message> message) {
    const MessageBox& box = message->box;
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
        box.kind == MessageKind::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
        "%s", box.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    if (!box.cancel_label.empty()) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), box.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), box.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    using Slot = std::shared_ptr<Message>;
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_message_response), new Slot(std::move(message)),
        [](gpointer data, GClosure*) { delete static_cast<Slot*>(data); }, GConnectFlags{});
    gtk_widget_show_all(dialog);
  }

  static void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto message = *static_cast<std::shared_ptr<Message>*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));  // also frees the slot; `message` keeps the answer
    bool accepted = response == GTK_RESPONSE_ACCEPT;
    try {
      std::thread([message, accepted] {
        if (message->on_answer) message->on_answer(accepted);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to answer on: the answer is dropped, as if the box had been closed.
    }
  }

  using Answer = std::shared_ptr<std::promise<Result<std::optional<std::string>>>>;

  // The Downloads folder, else Documents, else home: the first that exists. A chooser given
  // no folder, or one that is missing, would open in the process's working folder.
  static std::optional<std::string> start_folder(Host& host) {
    for (auto which : {UserFolder::downloads, UserFolder::documents, UserFolder::home}) {
      auto folder = host.user_folder(which);
      if (folder && g_file_test(folder->c_str(), G_FILE_TEST_IS_DIR)) return folder;
    }
    return std::nullopt;
  }

  static void show_save(Host& host, const SaveDialogOptions& options, Answer answer) {
    GtkWindow* parent = nullptr;
    if (!options.parent_window.empty()) {
      if (auto* window = dynamic_cast<gtk::GtkAppWindow*>(host.window(options.parent_window)))
        parent = window->gtk_window();
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (auto folder = start_folder(host)) gtk_file_chooser_set_current_folder(fc, folder->c_str());
    gtk_file_chooser_set_current_name(fc, options.suggested_name.c_str());
    if (!options.filter_name.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, options.filter_name.c_str());
      gtk_file_filter_add_pattern(filter, ("*." + options.filter_extension).c_str());
      gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(on_response), new Answer(std::move(answer)),
        [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    Answer& answer = *static_cast<Answer*>(data);
    if (response != GTK_RESPONSE_ACCEPT) {
      answer->set_value(std::optional<std::string>());
    } else {
      gtk::GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
      gtk::GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
      if (path) {
        answer->set_value(std::optional<std::string>(path.get()));
      } else {
        answer->set_value(Error{"the chosen location is not a file-system path"});
      }
    }
    g_object_unref(dialog);  // the dialog's last reference; frees the answer slot too
  }

  Host* host_ = nullptr;
};

}  // namespace

std::unique_ptr<Dialogs> make_dialogs() {
  return std::make_unique<GtkDialogs>();
}

}  // namespace dayfold
