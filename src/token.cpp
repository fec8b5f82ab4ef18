// The password digest and the token cipher, through the `cryptography` package.
//
// Tokens are the bare AES-CBC ciphertext of space-padded UTF-8 JSON, and digests are unsalted
// SHA-256 in hex: stored tokens and digests depend on both formats staying exactly as they are.
// Every module global is looked up at each call, in the order the Python expressions name
// them, so that rebinding one is seen and errors arrive in that order.
#include "tarnwell.h"

#include <utility>

namespace tarnwell {
namespace {

constexpr Trace hash_trace{"tarnwell.get_password_hash", __FILE__};
constexpr Trace gen_trace{"tarnwell.gen_auth_token", __FILE__};
constexpr Trace decrypt_trace{"tarnwell.decrypt_auth_token", __FILE__};

// module_global.attribute
Ref global_attribute(PyObject* global, PyObject* attribute) {
    Ref owner = lookup_global(global);
    return owner ? module_attribute(owner.get(), attribute) : Ref();
}

// Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend); a key that AES refuses is
// therefore reported before anything about the IV. A failing step adds its entry to `trace`.
Ref make_cipher(const Trace& trace, PyObject* key, PyObject* iv) {
    Ref cipher_type = lookup_global(k.Cipher);
    if (!cipher_type) {
        return Ref::steal(trace.fail(__LINE__));
    }
    Ref aes_type = global_attribute(k.algorithms, k.AES);
    Ref aes = aes_type ? call(aes_type.get(), {key}) : Ref();
    if (!aes) {
        return Ref::steal(trace.fail(__LINE__));
    }
    Ref cbc_type = global_attribute(k.modes, k.CBC);
    Ref cbc = cbc_type ? call(cbc_type.get(), {iv}) : Ref();
    if (!cbc) {
        return Ref::steal(trace.fail(__LINE__));
    }
    Ref backend = lookup_global(k.backend_global);
    if (!backend) {
        return Ref::steal(trace.fail(__LINE__));
    }
    Ref cipher = call(cipher_type.get(), {aes.get(), cbc.get(), backend.get()}, k.backend_kwnames);
    return cipher ? std::move(cipher) : Ref::steal(trace.fail(__LINE__));
}

// context.update(data) + context.finalize()
Ref run_through(PyObject* context, PyObject* data) {
    Ref head = call_method(k.update, {context, data});
    if (!head) {
        return {};
    }
    Ref tail = call_method(k.finalize, {context});
    return tail ? Ref::steal(PyNumber_Add(head.get(), tail.get())) : Ref();
}

// json.dumps(token_data, ensure_ascii=False).encode("utf8")
Ref serialise(PyObject* token_data) {
    Ref dumps = global_attribute(k.json, k.dumps);
    if (!dumps) {
        return {};
    }
    Ref text = call(dumps.get(), {token_data, Py_False}, k.ensure_ascii_kwnames);
    return text ? call_method(k.encode, {text.get(), k.utf8}) : Ref();
}

// data + b" " * (64 - len(data) % 64): one to 64 spaces, so that the padded length is a
// multiple of the AES block size and the text is still the same JSON.
Ref pad_with_spaces(PyObject* data) {
    const Py_ssize_t length = PyObject_Length(data);
    if (length < 0) {
        return {};
    }
    Ref spaces = Ref::steal(PySequence_Repeat(k.space_byte, 64 - length % 64));
    return spaces ? Ref::steal(PyNumber_Add(data, spaces.get())) : Ref();
}

// For an argument that could not be made: the lookup of digest.update that Python makes
// first, whose error, if it raises one, is the one reported instead.
void look_up_update_first(PyObject* digest) {
    SavedException conversion;
    if (!Ref::steal(PyObject_GetAttr(digest, k.update))) {
        conversion.discard();
    }
}

}  // namespace

PyObject* get_password_hash(PyObject*, PyObject* password) noexcept {
    // digest = hashes.Hash(hashes.SHA256(), backend=_backend)
    Ref hash_type = global_attribute(k.hashes, k.Hash);
    if (!hash_type) {
        return hash_trace.fail(__LINE__);
    }
    Ref sha256_type = global_attribute(k.hashes, k.SHA256);
    Ref sha256 = sha256_type ? call(sha256_type.get(), {}) : Ref();
    if (!sha256) {
        return hash_trace.fail(__LINE__);
    }
    Ref backend = lookup_global(k.backend_global);
    if (!backend) {
        return hash_trace.fail(__LINE__);
    }
    Ref digest = call(hash_type.get(), {sha256.get(), backend.get()}, k.backend_kwnames);
    if (!digest) {
        return hash_trace.fail(__LINE__);
    }

    // digest.update(bytearray(password, "utf-8")). Python finds the method before it makes
    // the argument; making it runs no Python code and changes nothing, so it comes first here
    // and the method is called without a bound method being made. Only a failure shows the
    // order: the lookup then runs, and its error, if it raises one, is the one reported.
    Ref bytes = call(reinterpret_cast<PyObject*>(&PyByteArray_Type), {password, k.utf_8});
    if (!bytes) {
        look_up_update_first(digest.get());
        return hash_trace.fail(__LINE__);
    }
    Ref done = call_method(k.update, {digest.get(), bytes.get()});
    if (!done) {
        return hash_trace.fail(__LINE__);
    }

    // digest.finalize().hex()
    Ref raw = call_method(k.finalize, {digest.get()});
    if (!raw) {
        return hash_trace.fail(__LINE__);
    }
    Ref hex = call_method(k.hex, {raw.get()});
    return hex ? hex.release() : hash_trace.fail(__LINE__);
}

PyObject* gen_auth_token(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    constexpr int head = __LINE__;  // binding errors point at the function's head
    Arguments arguments;
    if (bind_arguments(gen_auth_token_signature, args, kwargs, arguments) < 0) {
        return gen_trace.fail(head);
    }
    PyObject* token_data = arguments[0];
    Ref cipher = make_cipher(gen_trace, arguments[1], arguments[2]);
    if (!cipher) {
        return nullptr;
    }
    Ref encryptor = call_method(k.encryptor, {cipher.get()});
    if (!encryptor) {
        return gen_trace.fail(__LINE__);
    }
    Ref data = serialise(token_data);
    if (!data) {
        return gen_trace.fail(__LINE__);
    }
    data = pad_with_spaces(data.get());
    if (!data) {
        return gen_trace.fail(__LINE__);
    }
    Ref token = run_through(encryptor.get(), data.get());
    return token ? token.release() : gen_trace.fail(__LINE__);
}

PyObject* decrypt_auth_token(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    constexpr int head = __LINE__;  // binding errors point at the function's head
    Arguments arguments;
    if (bind_arguments(decrypt_auth_token_signature, args, kwargs, arguments) < 0) {
        return decrypt_trace.fail(head);
    }
    Ref cipher = make_cipher(decrypt_trace, arguments[1], arguments[2]);
    if (!cipher) {
        return nullptr;
    }
    Ref decryptor = call_method(k.decryptor, {cipher.get()});
    if (!decryptor) {
        return decrypt_trace.fail(__LINE__);
    }
    Ref plaintext = run_through(decryptor.get(), arguments[0]);
    return plaintext ? plaintext.release() : decrypt_trace.fail(__LINE__);
}

}  // namespace tarnwell
