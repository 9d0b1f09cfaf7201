// Sign-in state for the whole page: who is signed in, and the operations that change it.
import { createContext, useContext, type ParentProps } from "solid-js";
import { createStore } from "solid-js/store";
import { getToken, initApiBase, onServerBack, ServerUnreachableError, setToken } from "../api/client";
import { fetchUser, passwordTokenRequest, signupRequest, type UserRecord } from "../api/auth";

export type { UserRecord };

export interface AuthState {
  user: UserRecord | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  error: string | null;
}

export interface AuthContextValue {
  state: AuthState;
  initAuth: () => Promise<void>;
  login: (email: string, password: string) => Promise<void>;
  signup: (email: string, password: string, displayName: string) => Promise<void>;
  logout: () => void;
}

const AuthContext = createContext<AuthContextValue>();

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === "string" ? e : "";
}

export function createAuth(): AuthContextValue {
  const [state, setState] = createStore<AuthState>({
    user: null,
    isAuthenticated: false,
    isLoading: true,
    error: null,
  });

  // The signed-in user of the stored token. A server that cannot be reached says nothing about the
  // token: it is kept and asked again once the server answers (the screens say meanwhile that it
  // cannot be reached).
  const restore = async () => {
    const token = getToken();
    if (!token) {
      setState({ isLoading: false });
      return;
    }
    try {
      const user = await fetchUser(token);
      setState({ user, isAuthenticated: true, isLoading: false });
    } catch (e) {
      if (e instanceof ServerUnreachableError) {
        const undo = onServerBack(() => {
          undo();
          void restore();
        });
        return;
      }
      // A stored token the service no longer accepts is dropped silently.
      setToken(null);
      setState({ user: null, isAuthenticated: false, isLoading: false });
    }
  };

  const initAuth = async () => {
    await initApiBase();
    await restore();
  };

  const login = async (email: string, password: string) => {
    setState({ error: null, isLoading: true });
    try {
      const token = await passwordTokenRequest(email, password);
      setToken(token);
      const user = await fetchUser(token);
      setState({ user, isAuthenticated: true, isLoading: false });
    } catch (e) {
      const msg = messageOf(e) || "Login failed";
      setState({ error: msg, isLoading: false });
      throw e instanceof Error ? e : new Error(msg);
    }
  };

  const signup = async (email: string, password: string, displayName: string) => {
    setState({ error: null, isLoading: true });
    try {
      await signupRequest(email, password, displayName);
    } catch (e) {
      const msg = messageOf(e) || "Signup failed";
      setState({ error: msg, isLoading: false });
      throw e instanceof Error ? e : new Error(msg);
    }
    await login(email, password);
  };

  const logout = () => {
    setToken(null);
    setState({ user: null, isAuthenticated: false, error: null });
  };

  return { state, initAuth, login, signup, logout };
}

export function AuthProvider(props: ParentProps) {
  const auth = createAuth();
  void auth.initAuth();
  return <AuthContext.Provider value={auth}>{props.children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const ctx = useContext(AuthContext);
  if (!ctx) throw new Error("useAuth must be used within AuthProvider");
  return ctx;
}
