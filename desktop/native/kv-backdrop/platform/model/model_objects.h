// What the model's service files share: typed access to a model object, its stored values, and the
// model's array, filter and image objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/model/model.h"
#include "platform/services.h"

namespace kv::model {

template <class T>
inline T& As(Object& self) {
    return dynamic_cast<T&>(self);
}

inline ModelObject& Store(Object& object) {
    return dynamic_cast<ModelObject&>(object);
}

inline const MsgValue* Lookup(Object& object, const std::string& key) {
    auto& values = Store(object).values;
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

// A counter kept among the object's values.
inline int64_t& Counter(Object& object, const std::string& key) {
    MsgValue& value = Store(object).values[key];
    if (!std::holds_alternative<int64_t>(value)) value = int64_t{0};
    return std::get<int64_t>(value);
}

// A message answered by a boolean (or an integer), through whatever implementation is installed.
inline bool SendBool(Object& object, const std::string& selector) {
    MsgValue v = object.Send(selector);
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    if (const int64_t* i = std::get_if<int64_t>(&v)) return *i != 0;
    return false;
}

// A list object, as the layer's `filters` holds one.
class ModelArray final : public Object, public ModelObject {
  public:
    explicit ModelArray(Class* cls) : ModelObject(cls) {}
    Class* GetClass() const override { return cls_; }
    std::vector<FilterRef> items;
};

class ModelFilter final : public Filter, public ModelObject {
  public:
    explicit ModelFilter(Class* cls) : ModelObject(cls) {}
    Class* GetClass() const override { return cls_; }
    std::vector<MsgValue> InputKeys() override {
        World::Get().Check("inputKeys");
        return inputKeys;
    }
    MsgValue Value(const std::string& key) override {
        World::Get().Check("valueForKey:");
        auto it = values.find(key);
        return it == values.end() ? MsgValue{} : it->second;
    }
    void SetValue(const std::string& key, const MsgValue& value) override {
        World::Get().Check("setValue:forKey:");
        values[key] = value;
    }
    std::shared_ptr<Filter> Copy() const override {
        auto copy = std::make_shared<ModelFilter>(cls_);
        copy->values = values;
        copy->inputKeys = inputKeys;
        return copy;
    }
    std::vector<MsgValue> inputKeys;
};

class ModelImage final : public Object, public ModelObject {
  public:
    explicit ModelImage(Class* cls, ImageRef i) : ModelObject(cls), image(std::move(i)) {}
    Class* GetClass() const override { return cls_; }
    ImageRef image;
};

}  // namespace kv::model
