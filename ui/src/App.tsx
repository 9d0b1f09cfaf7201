import { Route, Router } from "@solidjs/router";
import { AuthProvider } from "./auth/AuthProvider";
import LoginPage from "./screens/Login/LoginPage";
import AppLayout from "./screens/Layout/AppLayout";
import HomePage from "./screens/Home/HomePage";
import ProjectPage from "./screens/Project/ProjectPage";
import SessionPage from "./screens/Session/SessionPage";
import VaultPage from "./screens/Vault/VaultPage";
import ProfileEditPage from "./screens/Profile/ProfileEditPage";
import ProfileViewPage from "./screens/Profile/ProfileViewPage";
import InviteAcceptPage from "./screens/Invite/InviteAcceptPage";

export default function App() {
  return (
    <AuthProvider>
      <Router>
      <Route path="/login" component={LoginPage} />
      <Route path="/invites/:token" component={InviteAcceptPage} />
      <Route path="/" component={AppLayout}>
        <Route path={["/", "/projects"]} component={HomePage} />
        <Route path="/projects/:id" component={ProjectPage} />
        <Route path="/projects/:id/session" component={SessionPage} />
        <Route path="/projects/:id/vault" component={VaultPage} />
        <Route path="/profile" component={ProfileEditPage} />
        <Route path="/profiles/:id" component={ProfileViewPage} />
      </Route>
      </Router>
    </AuthProvider>
  );
}
