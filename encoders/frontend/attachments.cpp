// The character language models and the transformer a plan of the front end
// attaches from its bundle.

#include <memory>
#include <string>
#include <string_view>

#include "encoders/frontend/frontend.hpp"

namespace lintara::detail {

namespace {

// Builds the LM for one slot, "forward" or "backward", from the assets' charlm object. Errors from
// the lookup or from the NativeCharLM constructor pass out unchanged.
std::unique_ptr<NativeCharLM> build_charlm(const std::shared_ptr<ModelBundle>& bundle,
                                           const JsonValue& charlm, std::string_view slot,
                                           std::string_view prefix) {
    const JsonValue& assets = charlm.at(slot, "assets.charlm");
    return std::make_unique<NativeCharLM>(bundle, std::string(prefix), assets);
}

// Refuses an LM whose direction is not the slot's.
void check_direction(const NativeCharLM& charlm, bool forward, std::string_view message,
                     const PlanFamily& family) {
    // Only a mismatch reaches family.fail. The caller supplies the message, so each direction can
    // report its own wording.
    if (charlm.is_forward() != forward) family.fail(std::string(message));
}

}  // namespace

// With check_each_slot, each LM's direction is checked as soon as it is built, so a wrong forward
// LM is refused before the backward one is read. Otherwise both are built first, so a backward
// build error comes before a forward direction error.
void attach_charlm_pair(EncoderAttachments& slots, const std::shared_ptr<ModelBundle>& bundle,
                        const JsonValue& assets, const CharLMPair& pair, const PlanFamily& family) {
    // This lookup runs even when neither direction is requested, so assets without "charlm" are
    // refused either way.
    const JsonValue& charlm = assets.at("charlm", "assets");
    if (pair.forward) {
        slots.charlm_forward = build_charlm(bundle, charlm, "forward", pair.forward_prefix);
        if (pair.check_each_slot) {
            check_direction(*slots.charlm_forward, true, pair.forward_message, family);
        }
    }
    if (pair.backward) {
        slots.charlm_backward = build_charlm(bundle, charlm, "backward", pair.backward_prefix);
        if (pair.check_each_slot) {
            check_direction(*slots.charlm_backward, false, pair.backward_message, family);
        }
    }
    if (!pair.check_each_slot) {
        if (pair.forward) check_direction(*slots.charlm_forward, true, pair.forward_message, family);
        if (pair.backward) {
            check_direction(*slots.charlm_backward, false, pair.backward_message, family);
        }
    }
}

// Sets only the prefixes and the one shared message of a CharLMPair; which slots are built and
// when they are checked follow that struct's defaults.
void attach_charlm_pair(EncoderAttachments& slots, const std::shared_ptr<ModelBundle>& bundle,
                        const JsonValue& assets, std::string_view forward_prefix,
                        std::string_view backward_prefix, std::string_view direction_message,
                        const PlanFamily& family) {
    attach_charlm_pair(slots, bundle, assets,
                       {.forward_prefix = forward_prefix,
                        .backward_prefix = backward_prefix,
                        .forward_message = direction_message,
                        .backward_message = direction_message},
                       family);
}

// Counts as a request only when "bert_model" is present and not null; any other value, false
// included, asks for a transformer.
bool transformer_requested(const JsonValue& config) {
    const JsonValue* model = config.find("bert_model");
    return model != nullptr && !model->is_null();
}

// Replaces any transformer the slot held; the assets must hold a "transformer" object.
void attach_transformer(EncoderAttachments& slots, const std::shared_ptr<ModelBundle>& bundle,
                        const JsonValue& assets) {
    slots.transformer =
        std::make_unique<NativeTransformer>(bundle, assets.at("transformer", "assets"));
}

}  // namespace lintara::detail
