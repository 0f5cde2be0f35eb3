#pragma once
// A bus's signals to a callback: QtDBus hands them only to a slot of a QObject.
#include <QDBusMessage>
#include <QObject>
#include <functional>
#include <utility>

namespace os {

class DBusSignalSink : public QObject {
  Q_OBJECT
 public:
  explicit DBusSignalSink(std::function<void(const QDBusMessage&)> onSignal) : onSignal_(std::move(onSignal)) {}

 public Q_SLOTS:
  void Deliver(const QDBusMessage& message) { onSignal_(message); }

 private:
  std::function<void(const QDBusMessage&)> onSignal_;
};

}  // namespace os
